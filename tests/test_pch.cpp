// The program that makes the test programs' precompiled header (tests/CMakeLists.txt). It
// holds no tests: run by hand it ends at once.
int main()
{
    return 0;
}
