#include "KnownTerminals.h"
