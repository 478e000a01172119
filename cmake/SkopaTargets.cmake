# One warnings list for the whole tree.
add_library(skopa_warnings INTERFACE)
add_library(skopa::warnings ALIAS skopa_warnings)
target_compile_options(skopa_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wshadow=local
    $<$<BOOL:${SKOPA_WERROR}>:-Werror>)

# skopa_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT seconds] [LABELS ...]
#                [RESOURCE_LOCK name ...])
# One test executable per unit; every case is registered with ctest on its own. A resource lock
# (a fixed port, for example) keeps its cases from running beside other holders of the lock.
function(skopa_add_test)
    if(NOT SKOPA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} skopa::testmain GTest::gtest GTest::gmock skopa::warnings)
    gtest_discover_tests(${T_NAME}
        PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        DISCOVERY_TIMEOUT 30)
    if(T_RESOURCE_LOCK)
        # Set on the discovered cases once ctest has read them: handed to gtest_discover_tests,
        # a list of locks would be written out as separate words and every lock after the first
        # taken for a property name.
        set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_locks.cmake)
        file(WRITE ${locks_file}
            "if(DEFINED ${T_NAME}_TESTS)\n"
            "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
    endif()
endfunction()

# skopa_protobuf_generate(<var> PROTO <file.proto> [IMPORT_DIRS <dir>...])
# Generates the C++ code of one schema into this folder's build folder "gen" (which the target
# compiling it adds to its include path) and sets <var> to the generated .pb.cc file. The folder
# of the schema and the IMPORT_DIRS are the folders its imports are looked up in.
function(skopa_protobuf_generate var)
    cmake_parse_arguments(P "" "PROTO" "IMPORT_DIRS" ${ARGN})
    get_filename_component(dir ${P_PROTO} DIRECTORY)
    get_filename_component(name ${P_PROTO} NAME_WE)
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
    file(MAKE_DIRECTORY ${gen})
    set(includes -I ${dir})
    foreach(import IN LISTS P_IMPORT_DIRS)
        list(APPEND includes -I ${import})
    endforeach()
    add_custom_command(
        OUTPUT ${gen}/${name}.pb.cc ${gen}/${name}.pb.h
        COMMAND protobuf::protoc --cpp_out=${gen} ${includes} ${P_PROTO}
        DEPENDS ${P_PROTO} protobuf::protoc
        COMMENT "Generating ${name}.pb.cc")
    set(${var} ${gen}/${name}.pb.cc PARENT_SCOPE)
endfunction()
