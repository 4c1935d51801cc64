#include "Datagram.h"
