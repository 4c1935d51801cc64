#include "DecodedValues.h"
