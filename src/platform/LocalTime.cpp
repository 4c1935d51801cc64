#include "LocalTime.h"
