# One warnings list for the whole tree.
add_library(skopa_warnings INTERFACE)
add_library(skopa::warnings ALIAS skopa_warnings)
target_compile_options(skopa_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wshadow=local
    $<$<BOOL:${SKOPA_WERROR}>:-Werror>)

# skopa_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...])
# One test executable per unit; every case is registered with ctest on its own.
function(skopa_add_test)
    if(NOT SKOPA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} skopa::testmain GTest::gtest GTest::gmock skopa::warnings)
    gtest_discover_tests(${T_NAME}
        PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        DISCOVERY_TIMEOUT 30)
endfunction()
