/*
 * Stand-ins: a service whose owner is not built yet and that must not be
 * called yet has a weak definition with the owner's name and interface,
 * which reports the call and stops the system.  STANDIN(name), beside the
 * definition, records the name in the .vexor.standins section, which the
 * link keeps out of the loaded image.  `make test` lists the stand-ins
 * still linked into the images (tools/standins.py: a recorded name that the
 * image defines weakly); the commit that lands an owner deletes the
 * stand-in and its record.
 */
#pragma once

#define STANDIN(name)                                                                        \
	extern "C" [[gnu::used, gnu::section(".vexor.standins")]] constinit const char         \
		__standin_##name[] = #name
