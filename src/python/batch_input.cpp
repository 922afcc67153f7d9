#include "batch_input.hpp"
