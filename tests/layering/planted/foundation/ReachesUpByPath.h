// A foundation file that reaches up into the application by a path beside its own.
#include "../app/ContentView.h"
