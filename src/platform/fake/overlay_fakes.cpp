#include "platform/fake/overlay_fakes.h"
