// A vault file that includes a header private to the walk.
#include "platform/walk/internal/Frame.h"
