# Fails when a library file other than platform/openssl/crypto_openssl.cpp
# includes an OpenSSL header (or when that file stops including one, which
# would mean the check looks at the wrong tree).
#   cmake -DSRC=<the library's src folder> -P openssl_includes.cmake
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.cpp" "${SRC}/*.h" "${SRC}/*.c" "${SRC}/*.hpp")
set(offenders "")
set(seen_own FALSE)
foreach(f IN LISTS files)
  file(STRINGS "${SRC}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]openssl/")
  if(lines)
    if(f STREQUAL "platform/openssl/crypto_openssl.cpp")
      set(seen_own TRUE)
    else()
      list(APPEND offenders "${f}")
    endif()
  endif()
endforeach()
if(offenders)
  message(FATAL_ERROR "OpenSSL headers included outside platform/openssl/crypto_openssl.cpp: ${offenders}")
endif()
if(NOT seen_own)
  message(FATAL_ERROR "platform/openssl/crypto_openssl.cpp includes no OpenSSL header under ${SRC}")
endif()
