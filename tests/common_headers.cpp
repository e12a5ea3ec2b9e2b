// The translation unit that builds the test executables' shared precompiled header
// (kelta-test-headers in tests/CMakeLists.txt); it holds no code of its own.
