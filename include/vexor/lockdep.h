/*
 * Run-time lock checks of the test image: assertions that a lock is held.
 * In the run image every check compiles to nothing.
 */
#pragma once

#define lockdep_assert_held(l) do { (void)(l); } while (0)
