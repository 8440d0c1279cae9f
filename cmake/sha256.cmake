# cmake -DIN=file -DOUT=digest -P sha256.cmake: writes the file's SHA-256 as hex.
file(SHA256 ${IN} _h)
file(WRITE ${OUT} "${_h}")
