"""Writes the wixl source of the MSI for the signed copy of the shipped folder (scripts/windows-setup).

    python3 installer/make_wxs.py STAGE VERSION PUBLISHER product.wxs texts.sql

The file names in it are relative to STAGE, where wixl then runs. wixl stores no text outside
ASCII (it leaves such strings empty), so every other text, the Chinese names among them, goes in
as an ASCII stand-in, and texts.sql gets one SQL statement per line that msibuild then runs on the
built database (its code page set to 936, simplified Chinese) to put the real text in its place.

The MSI installs for the current user (no elevation) into %LOCALAPPDATA%\\BrelliumCalc, every file
in a component of its own, with a Start-menu and a desktop shortcut to the launcher. Uninstalling
first runs the Setup program's uninstaller (carried in the Binary table) on the folder, which
removes what the launcher's updates added (new items, the state directory) and keeps the user's
files; in a major upgrade (a newer MSI over an older one) it finds the newer one registered and
leaves everything alone.
"""

import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

APP_NAME = "澈岚计算软件"
LAUNCHER = "brellium_launcher.exe"
UNINSTALLER = "../uninstall.exe"  # beside STAGE
# Fixed for the product's lifetime: every version's MSI upgrades the one before.
UPGRADE_CODE = "5B0E8E62-3C4B-4F5C-9B7A-2D51C6B0A9E4"
NAMESPACE = uuid.UUID(UPGRADE_CODE)


def ident(kind: str, relative: str) -> str:
    """A stable identifier for one file or directory (MSI identifiers are ASCII)."""
    return kind + uuid.uuid5(NAMESPACE, kind + "/" + relative).hex


def guid(relative: str) -> str:
    """A component GUID that stays the same from version to version for the same path."""
    return str(uuid.uuid5(NAMESPACE, "component/" + relative)).upper()


class Texts:
    """Stand-ins for the texts wixl cannot store, and the statements that put them back."""

    # The table and column each kind of text ends up in.
    COLUMNS = {
        "directory": ("Directory", "DefaultDir"),
        "file": ("File", "FileName"),
        "shortcut": ("Shortcut", "Name"),
        "property": ("Property", "Value"),
        "condition": ("LaunchCondition", "Description"),
    }

    def __init__(self) -> None:
        self.statements: list[str] = []

    def __call__(self, kind: str, text: str) -> str:
        """The text as an XML attribute value, or an ASCII stand-in for it."""
        if text.isascii():
            return quoteattr(text)
        if "'" in text:
            sys.exit(f"make_wxs: {text!r}: a name outside ASCII may not hold an apostrophe")
        table, column = self.COLUMNS[kind]
        stand_in = f"BRELLIUM_TEXT_{len(self.statements)}"
        self.statements.append(f"UPDATE `{table}` SET `{column}`='{text}' WHERE `{column}`='{stand_in}'")
        return quoteattr(stand_in)


def main() -> None:
    stage, version, publisher, wxs_path, sql_path = sys.argv[1:6]
    text = Texts()
    components: list[str] = []
    lines: list[str] = []

    def walk(directory: str, relative: str, depth: int) -> None:
        pad = "  " * depth
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            rel = name if not relative else relative + "/" + name
            if os.path.isdir(path):
                lines.append(f"{pad}<Directory Id={quoteattr(ident('d', rel))} Name={text('directory', name)}>")
                walk(path, rel, depth + 1)
                lines.append(f"{pad}</Directory>")
            else:
                component = ident("c", rel)
                components.append(component)
                file_id = ident("f", rel)
                lines.append(f"{pad}<Component Id={quoteattr(component)} Guid={quoteattr(guid(rel))}>")
                lines.append(
                    f"{pad}  <File Id={quoteattr(file_id)} Name={text('file', name)} "
                    f"Source={quoteattr(rel)} KeyPath=\"yes\"/>"
                )
                lines.append(f"{pad}</Component>")

    def shortcut(folder: str, component: str, place: str) -> str:
        """The launcher's shortcut in `folder`, in a component of its own keyed by a registry value."""
        return f"""    <DirectoryRef Id="{folder}">
      <Component Id="{component}" Guid="{guid("shortcut/" + place)}">
        <Shortcut Id="{component}" Name={text('shortcut', APP_NAME)} Target="[INSTALLDIR]{LAUNCHER}"
                  WorkingDirectory="INSTALLDIR"/>
        <RegistryValue Root="HKCU" Key="Software\\BrelliumCalc" Name="{component}" Type="integer"
                       Value="1" KeyPath="yes"/>
      </Component>
    </DirectoryRef>"""

    walk(stage, "", 5)
    files = "\n".join(lines)
    refs = "\n".join(f'      <ComponentRef Id="{c}"/>' for c in components)
    maker = "BrelliumCalc" if not publisher.isascii() else publisher  # the summary's author
    # wixl leaves out a custom action that runs a program of the Binary table; the statement adds
    # it: type 2 (that program) + 1024 (deferred, in the user's own context), its exit status
    # checked (a failure, such as the launcher still running, undoes the uninstallation).
    text.statements.append(
        "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
        "VALUES ('RemoveUpdatesAndState', 1026, 'uninstaller', '/S /MSI=[ProductCode] _?=[INSTALLDIR]')"
    )
    # wixl schedules the removal of an older version right after InstallValidate and ignores
    # Schedule: the statement moves it after InstallFinalize, so the newer version is installed
    # and registered first (the files the two share stay: their components keep one GUID), and
    # the older one's uninstaller, seeing it, leaves the state directory and the updates alone.
    text.statements.append("UPDATE `InstallExecuteSequence` SET `Sequence`=6601 WHERE `Action`='RemoveExistingProducts'")
    wxs = f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name={text('property', APP_NAME)} Language="2052" Version={quoteattr(version)}
           Manufacturer={text('property', publisher)} UpgradeCode="{UPGRADE_CODE}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser" Languages="2052"
             Manufacturer={quoteattr(maker)} Description="BrelliumCalc {version}"/>
    <MajorUpgrade DowngradeErrorMessage={text('condition', "已安装更新版本的" + APP_NAME + "。")}/>
    <Media Id="1" Cabinet="brellium.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Property Id="ARPNOREPAIR" Value="1"/>
    <Property Id="ARPPRODUCTICON" Value="launcher.ico"/>
    <Icon Id="launcher.ico" SourceFile="{LAUNCHER}"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="LocalAppDataFolder">
        <Directory Id="INSTALLDIR" Name="BrelliumCalc">
{files}
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder"/>
      <Directory Id="DesktopFolder"/>
    </Directory>
{shortcut("ProgramMenuFolder", "StartMenuShortcut", "start-menu")}
{shortcut("DesktopFolder", "DesktopShortcut", "desktop")}
    <Feature Id="Main" Level="1">
{refs}
      <ComponentRef Id="StartMenuShortcut"/>
      <ComponentRef Id="DesktopShortcut"/>
    </Feature>
    <Binary Id="uninstaller" SourceFile="{UNINSTALLER}"/>
    <InstallExecuteSequence>
      <Custom Action="RemoveUpdatesAndState" Sequence="3400">REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>"""
    with open(wxs_path, "w", encoding="utf-8") as out:
        out.write(wxs)
    with open(sql_path, "w", encoding="utf-8") as out:
        out.write("".join(statement + "\n" for statement in text.statements))


if __name__ == "__main__":
    main()
