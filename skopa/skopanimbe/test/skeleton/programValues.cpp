// The server's own program values for a build outside this folder that still names this file
// (the online-database bench); the tests compile src/programValues.cpp itself.
#include "../../src/programValues.cpp"
