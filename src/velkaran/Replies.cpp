#include "Replies.h"
