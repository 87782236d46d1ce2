# Fixtures (models, repositories) are generated into the build tree, never committed.
set(TESSAPHON_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${TESSAPHON_FIXTURE_DIR})
add_custom_target(tessaphon_fixtures)

# tessaphon_fixture(NAME <target> SCRIPT <generator.py> OUTPUTS <files...> [ARGS ...])
# Runs a generator under the interpreter that has onnx and numpy; outputs land in the fixture dir.
function(tessaphon_fixture)
  cmake_parse_arguments(F "" "NAME;SCRIPT" "OUTPUTS;ARGS;DEPENDS" ${ARGN})
  set(outs)
  foreach(o IN LISTS F_OUTPUTS)
    list(APPEND outs ${TESSAPHON_FIXTURE_DIR}/${o})
  endforeach()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${TESSAPHON_PYTHON} ${F_SCRIPT} --out ${TESSAPHON_FIXTURE_DIR} ${F_ARGS}
    DEPENDS ${F_SCRIPT} ${TESSAPHON_ROOT}/tests/fixtures/onnx_helpers.py ${F_DEPENDS}
    WORKING_DIRECTORY ${TESSAPHON_ROOT}/tests/fixtures
    COMMENT "Generating fixture ${F_NAME}"
    VERBATIM)
  add_custom_target(${F_NAME} DEPENDS ${outs})
  add_dependencies(tessaphon_fixtures ${F_NAME})
endfunction()

