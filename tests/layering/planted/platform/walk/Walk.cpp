// The walk's own file may include its private headers, by either form.
#include "internal/Frame.h"
#include "platform/walk/internal/Frame.h"
#include <platform/walk/internal/Frame.h>
