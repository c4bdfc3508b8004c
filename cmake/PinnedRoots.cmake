# The public roots that the key server's certificates lead to, unless the host's settings name
# others. They are taken from Debian's ca-certificates when the build is configured.

set(ORVANE_ROOT_CERTIFICATE_DIR /usr/share/ca-certificates/mozilla
  CACHE PATH "Where the pinned root certificates lie, one PEM file each")

set(ORVANE_PINNED_ROOTS
  DigiCert_Global_Root_G2
  DigiCert_TLS_ECC_P384_Root_G5
  DigiCert_TLS_RSA4096_Root_G5
  DigiCert_ECC_P384_Root_G5
  DigiCert_RSA4096_Root_G5
  COMODO_Certification_Authority
  COMODO_RSA_Certification_Authority
  COMODO_ECC_Certification_Authority
  USERTrust_RSA_Certification_Authority
  USERTrust_ECC_Certification_Authority
  Sectigo_Public_Server_Authentication_Root_R46
  Sectigo_Public_Server_Authentication_Root_E46)

# Writes the roots that are to be found as one C++ string literal.
function(orvane_pinned_roots output)
  set(pem "")
  set(missing "")
  foreach(root IN LISTS ORVANE_PINNED_ROOTS)
    set(path ${ORVANE_ROOT_CERTIFICATE_DIR}/${root}.crt)
    if(EXISTS ${path})
      file(READ ${path} certificate)
      string(APPEND pem "${root}\n${certificate}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    else()
      list(APPEND missing ${root})
    endif()
  endforeach()
  if(pem STREQUAL "")
    message(FATAL_ERROR "No pinned root in ${ORVANE_ROOT_CERTIFICATE_DIR}: install ca-certificates")
  endif()
  # Fewer roots trust fewer servers: a packager has to see that, and which ones are gone.
  if(missing)
    list(LENGTH missing missing_count)
    list(LENGTH ORVANE_PINNED_ROOTS pinned_count)
    math(EXPR found_count "${pinned_count} - ${missing_count}")
    list(JOIN missing ", " missing_names)
    message(WARNING "Only ${found_count} of the ${pinned_count} pinned roots "
      "are in ${ORVANE_ROOT_CERTIFICATE_DIR}. Server keys that lead to these are refused: "
      "${missing_names}")
  endif()
  file(CONFIGURE OUTPUT ${output} CONTENT "R\"pem(@pem@)pem\"\n" @ONLY)
endfunction()
