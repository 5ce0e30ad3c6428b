#include "bootmon/builder.h"
