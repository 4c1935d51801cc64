#include "DatabaseInsert.h"
