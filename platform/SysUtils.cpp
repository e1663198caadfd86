/*
 * Writes an int in decimal, with a leading minus for negatives.
 */
#include "SysUtils.h"

std::string IntToStr(int Value)
{
    return std::to_string(Value);
}
