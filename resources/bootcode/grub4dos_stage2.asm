; Second stage of the Grub4DOS-role MBR. Looks at the four primary partitions in order and, on
; the first FAT16, FAT32 or NTFS volume whose root folder holds GRLDR, loads the whole file at
; 2000:0000 and runs it there, with that volume's boot sector at 0000:7C00 (its hidden-sectors
; field set to the partition's start) and the boot drive in DL.
; Built with -DVGLDR it is the second stage of VGLDR.mbr instead: it reads the disk's partition
; table itself (the sector at 0000:7C00 is then VGLDR.mbr, not the disk's MBR) and looks for VGLDR.

cpu 386
bits 16
org 0x8000

%include "inc/grub4dos_stage2.inc"

LOAD_SEGMENT     equ 0x2000
MAX_LOAD_SECTORS equ (0x9F000 - 0x20000) / 512
VARS             equ 0xA000
NTFS_VARS        equ 0xA040
PARTITIONS       equ 0xA100
boot_drive       equ 0xA140
partition_index  equ 0xA141
DIR_BUFFER       equ 0xA200
FAT_BUFFER       equ 0xA400
MFT_RUNS         equ 0xA600
INDEX_RUNS       equ 0xA800
RECORD_BUFFER    equ 0xB000
INDEX_BUFFER     equ 0xC000
BOOT_SECTOR      equ 0x7C00

stage2:
    jmp short begin
    dd STAGE2_MAGIC

begin:
    mov [boot_drive], dl
%ifdef VGLDR
    xor eax, eax
    mov bx, BOOT_SECTOR
    call read_sector
    jc not_found
%endif
    mov si, BOOT_SECTOR + 0x1BE         ; keep the table: boot sectors will be loaded over it
    mov di, PARTITIONS
    mov cx, 32
    rep movsw
    mov byte [partition_index], 0

next_partition:
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, BOOT_SECTOR
    mov bp, sp
    cld
    movzx si, byte [partition_index]
    cmp si, 4
    jae not_found
    inc byte [partition_index]
    shl si, 4
    add si, PARTITIONS
    mov al, [si + 4]
    test al, al
    jz next_partition
    cmp al, 0x05                        ; extended partitions hold no volume
    je next_partition
    cmp al, 0x0F
    je next_partition
    cmp al, 0x85
    je next_partition
    mov eax, [si + 8]
    test eax, eax
    jz next_partition
    mov bx, BOOT_SECTOR
    call read_sector
    jc next_partition
    cmp word [BOOT_SECTOR + 510], 0xAA55
    jne next_partition
    cmp word [bp + 0x0B], 512
    jne next_partition
    mov [bp + 0x1C], eax
    cmp dword [bp + 3], 'NTFS'
    jne .fat
    mov si, name_ntfs
    mov cx, name_ntfs_end - name_ntfs
    call ntfs_find_load
    jmp short start_loader
.fat:
    cmp byte [bp + BPB_SECTORS_PER_CLUSTER], 0
    je next_partition
    call fat_setup
    jc next_partition
    mov si, name_fat
    call find_file
    jc next_partition
    add ecx, 511
    shr ecx, 9
    jz next_partition
    cmp ecx, MAX_LOAD_SECTORS
    ja next_partition
    mov [sectors_left], ecx
    call load_chain

start_loader:
    mov dl, [boot_drive]
    jmp LOAD_SEGMENT:0x0000

; A volume that cannot be read or holds no usable GRLDR: try the next partition.
disk_error:
file_missing:
file_compressed:
    jmp next_partition

not_found:
    mov si, text_not_found
    call print
.hang:
    hlt
    jmp .hang

%include "inc/print.inc"

; read_sector for the volume code: the boot drive from memory.
read_sector:
    push dx
    mov dl, [boot_drive]
    call read_sector_on_drive
    pop dx
    ret

%define read_sector read_sector_on_drive
%include "inc/read_sector.inc"
%undef read_sector

%define FAT_WALK_FAT16
%include "inc/fat_walk.inc"
%include "inc/fat32_load_chain.inc"
%include "inc/ntfs_find_load.inc"

%ifdef VGLDR
name_fat:       db "VGLDR      "
name_ntfs:      db "VGLDR"
name_ntfs_end:
text_not_found: db "VGLDR not found on any partition.", 0
%else
name_fat:       db "GRLDR      "
name_ntfs:      db "GRLDR"
name_ntfs_end:
text_not_found: db "GRLDR not found on any partition.", 0
%endif

%if ($ - $$) > STAGE2_SECTORS * 512 - 4
%error "the second stage does not fit its sectors"
%endif
    times STAGE2_SECTORS * 512 - 4 - ($ - $$) db 0
    dd STAGE2_MAGIC
