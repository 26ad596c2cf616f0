# How the two builds that carry their libraries link them: the portable Linux program
# (PORTABLE) and the Windows .exe (the archives of scripts/windows/build-deps.sh).
#
# CMake's find modules describe shared libraries, which name what they need themselves; a static
# archive names nothing, and its headers may declare dllimport. This file makes up the
# difference in one place, and leaves a build on the system's shared libraries as it is:
#  - included before the find_package calls, it points them at the static archives;
#  - link_static_libraries(<target>), called once <target> links the libraries, puts what each
#    archive calls after it on the link line and tells the headers they are linked statically.
# A library added to the program that needs libraries of its own gets them here.

if(PORTABLE)
  if(WIN32 OR NOT EXISTS "${PORTABLE_CURL_PREFIX}/lib/libcurl.a")
    message(FATAL_ERROR "PORTABLE is for Linux and needs PORTABLE_CURL_PREFIX/lib/libcurl.a "
                        "(bash scripts/linux/build-portable-deps.sh)")
  endif()
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CURL_INCLUDE_DIR "${PORTABLE_CURL_PREFIX}/include")
  set(CURL_LIBRARY "${PORTABLE_CURL_PREFIX}/lib/libcurl.a")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
if(WIN32)
  # zlib is linked in too; the mingw-w64 package also holds an import library for its DLL.
  find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
endif()

# <target> is the library the program and the tests link; what is added here reaches them
# through it.
function(link_static_libraries target)
  if(WIN32)
    # No header may declare dllimport, and the system libraries the archives call come after
    # them on the link line (libcurl's Winsock, Schannel and CryptoAPI; the program's own
    # _win32 files call winhttp and some of the others).
    target_compile_definitions(${target} PUBLIC CURL_STATICLIB LIBXML_STATIC U_STATIC_IMPLEMENTATION)
    target_link_libraries(${target} PUBLIC ws2_32 crypt32 bcrypt advapi32 winhttp secur32)
    # One .exe that needs only the system's DLLs: libstdc++, libgcc and winpthread linked in.
    target_link_options(${target} INTERFACE -static)
  endif()

  if(PORTABLE)
    # Each archive gets the libraries it calls (Debian's libxml2 is built with ICU and liblzma).
    find_package(ICU REQUIRED COMPONENTS i18n)
    find_library(LZMA_STATIC NAMES liblzma.a REQUIRED)
    find_package(Threads REQUIRED)
    # Debian 13's libcrypto is built with zstd, and FindOpenSSL names it as "zstd", the shared
    # library: the static archive takes its place, in both OpenSSL targets.
    foreach(openssl_target OpenSSL::Crypto OpenSSL::SSL)
      get_target_property(needs ${openssl_target} INTERFACE_LINK_LIBRARIES)
      if(needs MATCHES "(^|;)zstd(;|$)")
        find_library(ZSTD_STATIC NAMES libzstd.a REQUIRED)
        list(TRANSFORM needs REPLACE "^zstd$" "${ZSTD_STATIC}")
        set_property(TARGET ${openssl_target} PROPERTY INTERFACE_LINK_LIBRARIES "${needs}")
      endif()
    endforeach()
    set_property(TARGET CURL::libcurl APPEND PROPERTY
      INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
    set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY
      INTERFACE_LINK_LIBRARIES ICU::i18n ICU::uc ICU::data ${LZMA_STATIC} ZLIB::ZLIB m)
    set_property(TARGET ICU::uc APPEND PROPERTY
      INTERFACE_LINK_LIBRARIES ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
    set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc ICU::data)
  endif()
endfunction()
