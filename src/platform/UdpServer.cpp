#include "UdpServer.h"
