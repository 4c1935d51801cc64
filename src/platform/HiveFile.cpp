#include "HiveFile.h"
