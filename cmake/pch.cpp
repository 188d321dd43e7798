// The source of the shared precompiled headers (cmake/tarqo.cmake).
