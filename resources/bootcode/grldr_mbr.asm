; GRLDR.mbr: the Grub4DOS-role MBR in a whole sector, followed by its second stage. The second
; stage is written from byte 512 of the disk on; the MBR code itself is written separately.
    incbin "grub4dos_mbr.bin"
    times 510 - ($ - $$) db 0
    dw 0xAA55
    incbin "grub4dos_stage2.bin"
