#include "ini/ini_file.h"
