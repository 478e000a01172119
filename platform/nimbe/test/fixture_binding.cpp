// A tiny binding library that the loader tests find by name.
#include <string>

extern "C" __attribute__((visibility("default"))) void* generated_kavu_Client_loadertest_Echo(int value)
{
    return new std::string("echo " + std::to_string(value));
}
