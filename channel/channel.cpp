#include "channel/channel.h"
