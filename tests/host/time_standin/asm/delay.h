/* Host stand-in: no busy-wait delays are used by the code under test. */
#pragma once
