#pragma once

// The whole program behind the launcher, exported from libquillet.so with a C interface: the
// launcher and the library may carry C++ runtimes of their own, so nothing else crosses.
extern "C" int quillet_main(int argc, char** argv);
