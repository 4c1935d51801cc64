#include "Velkaran.h"
