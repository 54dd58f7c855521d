// The anchor of the test programs' shared precompiled header (cmake/Dependencies.cmake).
