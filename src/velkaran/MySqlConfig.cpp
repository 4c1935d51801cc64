#include "MySqlConfig.h"
