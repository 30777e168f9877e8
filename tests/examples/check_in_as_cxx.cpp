// The C example compiled as C++: a C++ program that uses the C interface
// must be able to write the same code (INIT macros with every member, casts
// from void*) without a warning.
#include "examples/check_in.c"
