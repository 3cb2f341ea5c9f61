// The program that makes the test programs' precompiled header (tests/CMakeLists.txt); it
// holds no tests of its own.
