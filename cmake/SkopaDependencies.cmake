# Finds every outside library once. Boost is pinned to the 1.81 packages: mixing headers of
# two Boost versions gives two future types that do not interoperate.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS thread program_options filesystem url system chrono)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
# libzmq's pkg-config flags name one header folder as "-isystem <dir>". CMake 3.25 files it as an
# include folder on a fresh configure but as two compile options on every later configure (from
# its cache), so the second configure changes the flags of every target that uses ZeroMQ and the
# whole tree rebuilds once. Keep such folders in the include folders, whichever configure it is.
function(skopa_isystem_options_to_includes target)
    get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
    if(NOT options)
        return()
    endif()
    set(kept "")
    set(dirs "")
    set(next_is_dir FALSE)
    foreach(option IN LISTS options)
        if(next_is_dir)
            list(APPEND dirs "${option}")
            set(next_is_dir FALSE)
        elseif(option STREQUAL "-isystem")
            set(next_is_dir TRUE)
        elseif(option MATCHES "^-isystem(.+)$")
            list(APPEND dirs "${CMAKE_MATCH_1}")
        else()
            list(APPEND kept "${option}")
        endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
    if(dirs)
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
    endif()
endfunction()
skopa_isystem_options_to_includes(PkgConfig::ZMQ)
find_path(CPPZMQ_INCLUDE_DIR zmq.hpp REQUIRED)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
find_library(OPENTRACING_LIBRARY opentracing REQUIRED)
find_path(OPENTRACING_INCLUDE_DIR opentracing/tracer.h REQUIRED)

if(NOT TARGET skopa::opentracing)
    add_library(skopa_opentracing INTERFACE)
    add_library(skopa::opentracing ALIAS skopa_opentracing)
    target_include_directories(skopa_opentracing SYSTEM INTERFACE ${OPENTRACING_INCLUDE_DIR})
    target_link_libraries(skopa_opentracing INTERFACE ${OPENTRACING_LIBRARY})
endif()

if(NOT TARGET skopa::zmq)
    add_library(skopa_zmq INTERFACE)
    add_library(skopa::zmq ALIAS skopa_zmq)
    target_include_directories(skopa_zmq SYSTEM INTERFACE ${CPPZMQ_INCLUDE_DIR})
    target_link_libraries(skopa_zmq INTERFACE PkgConfig::ZMQ)
endif()

# The one place where the Boost.Thread configuration is set: every translation unit that sees
# boost::future must see the same macros, or futures of two libraries are different types.
if(NOT TARGET skopa::boost_thread)
    add_library(skopa_boost_thread INTERFACE)
    add_library(skopa::boost_thread ALIAS skopa_boost_thread)
    target_compile_definitions(skopa_boost_thread INTERFACE
        BOOST_THREAD_VERSION=5
        BOOST_THREAD_PROVIDES_FUTURE
        BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION
        BOOST_THREAD_PROVIDES_FUTURE_WHEN_ALL_WHEN_ANY
        BOOST_THREAD_PROVIDES_EXECUTORS
        BOOST_THREAD_USES_MOVE
        BOOST_ALLOW_DEPRECATED_HEADERS
        BOOST_BIND_GLOBAL_PLACEHOLDERS)
    target_link_libraries(skopa_boost_thread INTERFACE Boost::thread Boost::chrono Boost::system Threads::Threads)
endif()

# Some benchmarks reuse the tests' fixtures, which are written on GoogleTest.
if(SKOPA_BUILD_TESTS OR SKOPA_BUILD_BENCH)
    find_package(GTest REQUIRED)
endif()
if(SKOPA_BUILD_BENCH)
    find_package(benchmark QUIET)
endif()
