#include "platform/fake/ip_helper_fake.h"
