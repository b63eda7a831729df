# CMake 3.25 knows no WASI and says so at every configure. A WASI program is
# one module that links no shared library, as on a system with no loader.
include(Platform/Generic)
