# What the executable carries. Paths under data/ are committed outputs of the
# generators in tools/; the page is assembled at build time.
set(_d ${CMAKE_SOURCE_DIR}/data)

orbelline_resource("deploy.json" ${CMAKE_SOURCE_DIR}/deploy/${ORBELLINE_DEPLOY}.json)

foreach(f ru_cidrs.txt ru_cidrs.meta
          logo.png app.ico app.png
          fonts/jbm-lat.woff2 fonts/jbm-cyr.woff2 fonts/jbm-latext.woff2 fonts/jbm-box.woff2
          fonts/JetBrainsMono-Regular.ttf fonts/JetBrainsMono-Bold.ttf)
  if(EXISTS ${_d}/${f})
    orbelline_resource("${f}" ${_d}/${f})
  endif()
endforeach()

if(EXISTS ${CMAKE_SOURCE_DIR}/page/CMakeLists.txt)
  add_subdirectory(page)   # defines ORBELLINE_PAGE_FILE and target orbelline_page
  orbelline_resource("page.html" ${ORBELLINE_PAGE_FILE})
endif()

# Cores: copied under their run names so the index does not depend on where
# they were built. Each carries the SHA-256 of its bytes, made at build time,
# so a start compares the file on disk without touching the embedded copy.
set(_cores xray sing-box hysteria)
set(_core_outputs)
function(_orbelline_core name file)
  set(_digest ${CMAKE_BINARY_DIR}/cores/${name}.sha256)
  add_custom_command(OUTPUT ${_digest}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_digest} -P ${CMAKE_SOURCE_DIR}/cmake/sha256.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/sha256.cmake)
  orbelline_resource("cores/${name}" ${file})
  orbelline_resource("cores/${name}.sha256" ${_digest})
  set(_core_outputs ${_core_outputs} ${_digest} PARENT_SCOPE)
endfunction()
if(ORBELLINE_TEST_CORES AND NOT TARGET tw-core)
  message(WARNING "ORBELLINE_TEST_CORES: the test world's stand-in core is not in this tree; no cores embedded")
elseif(ORBELLINE_TEST_CORES)
  foreach(c ${_cores})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/cores/${c}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/cores
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tw-core> ${CMAKE_BINARY_DIR}/cores/${c}
      DEPENDS tw-core)
    list(APPEND _core_outputs ${CMAKE_BINARY_DIR}/cores/${c})
    _orbelline_core(${c} ${CMAKE_BINARY_DIR}/cores/${c})
  endforeach()
elseif(ORBELLINE_CORES_DIR)
  foreach(c ${_cores})
    if(EXISTS ${ORBELLINE_CORES_DIR}/${c})
      _orbelline_core(${c} ${ORBELLINE_CORES_DIR}/${c})
    endif()
  endforeach()
endif()
add_custom_target(orbelline_cores DEPENDS ${_core_outputs})

orbelline_generate_resources()
