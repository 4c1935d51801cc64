#include "UdpClient.h"
