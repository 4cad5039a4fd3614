#include "kiv_internal.h"
