# How .proto files become code.

# protoc makes the generated headers include this one, but the options need no code.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/proto/woof/options.pb.h CONTENT "")

# orvane_schemas(<target>)
#
# Compiles the .proto files in and below the current folder into <target>. src/a/b.proto is
# included as "a/b.pb.h", and "a/fwd.h" forward-declares all the messages of its folder.
function(orvane_schemas target)
  set(root ${PROJECT_SOURCE_DIR}/src)
  set(generated ${PROJECT_BINARY_DIR}/generated)
  set(staging ${CMAKE_CURRENT_BINARY_DIR}/staging)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/schemas.stamp)
  set(options ${root}/proto/woof/options.proto)

  file(GLOB_RECURSE schemas CONFIGURE_DEPENDS *.proto)
  list(REMOVE_ITEM schemas ${options})
  foreach(schema IN LISTS schemas)
    file(RELATIVE_PATH stem ${root} ${schema})
    cmake_path(REMOVE_EXTENSION stem)
    cmake_path(GET stem PARENT_PATH folder)
    list(APPEND outputs
      ${generated}/${stem}.pb.cc ${generated}/${stem}.pb.h ${generated}/${folder}/fwd.h)
  endforeach()
  list(REMOVE_DUPLICATES outputs)

  # protoc is quick and the compiler is not: generate everything, but publish only what changed.
  add_custom_command(OUTPUT ${stamp} BYPRODUCTS ${outputs}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staging}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staging}
    COMMAND protobuf::protoc -I ${root} --plugin=protoc-gen-woof=$<TARGET_FILE:woof_plugin>
      --cpp_out=${staging} --woof_out=${staging} ${schemas}
    COMMAND ${CMAKE_COMMAND} -D FROM=${staging} -D TO=${generated}
      -P ${PROJECT_SOURCE_DIR}/cmake/CopyChanged.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${schemas} ${options} woof_plugin
    COMMENT "Generating the messages of ${target}"
    VERBATIM)
  add_custom_target(${target}_schemas DEPENDS ${stamp})

  add_dependencies(${target} ${target}_schemas)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${generated}>)
endfunction()
