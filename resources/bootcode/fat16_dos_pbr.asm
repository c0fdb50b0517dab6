; FAT16 partition boot record that starts IO.SYS: finds IO.SYS in the root folder, loads its
; first four sectors at 0000:0700 and runs them at 0070:0200 with the boot drive in DL, BP
; pointing at the parameter block at 0000:7C00 and DI holding the file's first cluster.
; Only the code regions are written to a volume: 0x000-0x00A (jump and OEM name), 0x02B-0x035
; (label field of the template) and 0x03E-0x1FF; the BIOS parameter block stays as formatted.

cpu 386
bits 16
org 0x7C00

BPB_SECTORS_PER_CLUSTER equ 0x0D
BPB_RESERVED_SECTORS    equ 0x0E
BPB_FATS                equ 0x10
BPB_ROOT_ENTRIES        equ 0x11
BPB_FAT_SIZE            equ 0x16
BPB_HIDDEN_SECTORS      equ 0x1C
BPB_DRIVE               equ 0x24
DIR_BUFFER              equ 0x0500
LOAD_ADDRESS            equ 0x0700

    db 0xEB, 0x3C, 0x90
    db "MSWIN4.1"
    times 0x2B - ($ - $$) db 0
    db "NO NAME    "
    db "FAT16   "
    times 0x3E - ($ - $$) db 0

start:
    cli
    db 0x33, 0xC9               ; xor cx, cx
    mov ss, cx
    mov sp, 0x7C00
    mov ds, cx
    mov es, cx
    mov bp, sp
    sti
    cld
    mov [bp + BPB_DRIVE], dl
    movzx eax, byte [bp + BPB_FATS]
    movzx ecx, word [bp + BPB_FAT_SIZE]
    mul ecx
    mov cx, [bp + BPB_RESERVED_SECTORS]
    add eax, ecx
    add eax, [bp + BPB_HIDDEN_SECTORS]  ; first sector of the root folder
    mov cx, [bp + BPB_ROOT_ENTRIES]
    add cx, 15
    shr cx, 4                           ; sectors of the root folder
    jz invalid_disk
.next_sector:
    mov bx, DIR_BUFFER
    call read_sector
    jc disk_error
    mov di, bx
.next_entry:
    cmp byte [di], 0
    je invalid_disk                     ; end of the folder
    pusha
    mov si, name_io_sys
    mov cx, 11
    repe cmpsb
    popa
    je found
    add di, 32
    cmp di, DIR_BUFFER + 512
    jb .next_entry
    inc eax
    loop .next_sector
invalid_disk:
    mov si, text_invalid
    jmp short fail
disk_error:
    mov si, text_io_error
fail:
    call print
    mov si, text_replace
    call print
    xor ax, ax
    int 0x16
    int 0x19

found:
    add eax, ecx                        ; the rest of the root folder: first data sector
    mov di, [di + 0x1A]                 ; first cluster
    movzx ecx, di
    sub ecx, 2
    jb invalid_disk
    movzx edx, byte [bp + BPB_SECTORS_PER_CLUSTER]
    imul ecx, edx
    add eax, ecx
    mov bx, LOAD_ADDRESS
    mov cx, 4
.load:
    call read_sector
    jc disk_error
    inc eax
    add bx, 512
    loop .load
    mov dl, [bp + BPB_DRIVE]
    jmp 0x0070:0x0200

%include "inc/print.inc"
%include "inc/read_sector_bpb.inc"

    times 0x183 - ($ - $$) db 0
text_invalid:
    db 13, 10, "Invalid system disk", 0
text_io_error:
    db 13, 10, "Disk I/O error", 0
text_replace:
    db 13, 10, "Replace the disk, and then press any key", 0
    times 0x1D8 - ($ - $$) db 0
name_io_sys:
    db "IO      SYS"
    db "MSDOS   SYS"
    times 0x1FE - ($ - $$) db 0
    dw 0xAA55
