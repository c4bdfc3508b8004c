# cmake -D FROM=<folder> -D TO=<folder> -P CopyChanged.cmake
#
# Copies a tree, leaving alone the files that are already the same.

file(GLOB_RECURSE files RELATIVE ${FROM} ${FROM}/*)
foreach(name IN LISTS files)
  cmake_path(GET name PARENT_PATH folder)
  file(MAKE_DIRECTORY ${TO}/${folder})
  file(COPY_FILE ${FROM}/${name} ${TO}/${name} ONLY_IF_DIFFERENT)
endforeach()
