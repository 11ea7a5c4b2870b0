# Writes SITE/sw.js, the page's service worker, from service_worker.js: the
# list of every file in SITE (but sw.js itself and hidden files), sorted, with
# the SHA-256 of each, which tells the worker whether the copy it got is the
# build's, and a version made of their names and contents, so that any change
# to a file is a new version and the browser takes a new copy of the whole
# site.
#   cmake -DSITE=FOLDER -P site_cache.cmake
# sw.js is rewritten only when its text changes.
if(NOT SITE OR NOT IS_DIRECTORY "${SITE}")
    message(FATAL_ERROR "site_cache.cmake: SITE must name the page's folder (got '${SITE}')")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SITE}" "${SITE}/*")
list(SORT files)
set(listing "")
set(entries "")
foreach(file IN LISTS files)
    if(file STREQUAL "sw.js" OR file MATCHES "(^|/)\\.")
        continue()
    endif()
    # Names go into the script as they are, and into URLs unescaped.
    if(NOT file MATCHES "^[A-Za-z0-9._/-]+$")
        message(FATAL_ERROR "site_cache.cmake: '${file}' in ${SITE}: a file of the page may have only "
            "letters, digits, '.', '_', '-' and '/' in its name")
    endif()
    file(SHA256 "${SITE}/${file}" hash)
    string(APPEND listing "${file} ${hash}\n")
    string(APPEND entries "    '${file}': '${hash}',\n")
endforeach()
if(entries STREQUAL "")
    message(FATAL_ERROR "site_cache.cmake: ${SITE} holds no files")
endif()
string(SHA256 version "${listing}")
string(SUBSTRING "${version}" 0 16 KAZUNE_CACHE_VERSION)
set(KAZUNE_CACHE_FILES "${entries}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/service_worker.js" "${SITE}/sw.js" @ONLY NEWLINE_STYLE UNIX)
