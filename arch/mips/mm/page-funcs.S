/*
 * The spaces that build_clear_page and build_copy_page fill at start-up,
 * in the kernel text so that they can be called like any routine.  Zeros
 * until then.  The sizes are those the generator checks against.
 */
	.text
	.align	6

	.globl	clear_page
	.type	clear_page, @function
clear_page:
	.fill	74, 4, 0
	.size	clear_page, . - clear_page

	.align	6
	.globl	copy_page
	.type	copy_page, @function
copy_page:
	.fill	338, 4, 0
	.size	copy_page, . - copy_page
