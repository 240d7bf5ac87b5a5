// Compiles the precompiled header the GoogleTest executables share (tests/CMakeLists.txt);
// it holds no code of its own.
