/* The application icon, included byte for byte from icons/ (see identity.h). */
    .section .rodata
    .balign 16
    .global zelkon_icon_png_start
    .global zelkon_icon_png_end
zelkon_icon_png_start:
    .incbin "icon.png"
zelkon_icon_png_end:
    .balign 16
    .global zelkon_icon_rgba_start
    .global zelkon_icon_rgba_end
zelkon_icon_rgba_start:
    .incbin "icon.rgba"
zelkon_icon_rgba_end:
    .section .note.GNU-stack,"",@progbits
