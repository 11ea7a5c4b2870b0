# Writes a voice clip's bytes as C++ array elements, sixteen a line, for a
# program that has no files to read them from (the WebAssembly build).
#   cmake -DINPUT=voice/305.wav -DOUTPUT=clip_305.inc -P embed_clip.cmake
foreach(variable INPUT OUTPUT)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "embed_clip.cmake needs -D${variable}=...")
    endif()
endforeach()

file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
    message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.new" "${bytes}\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
