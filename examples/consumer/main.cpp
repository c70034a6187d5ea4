// Smallest consumer of the installed package: it must find the headers, link and run.
#include <vyglobal.h>

#include <cstdio>

int main()
{
    const char check[] = "123456789";
    const quint16 value = crc16(check, 9);
    std::printf("vycore consumer: crc16(\"123456789\") = 0x%04X\n", value);
    return value == 0x29B1 ? 0 : 1;
}
