// A foundation file that reaches up into the application through an angled include.
#include <app/ContentView.h>
