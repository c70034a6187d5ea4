<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Profile</name>
    <message>
        <source>M</source>
        <translation>H</translation>
    </message>
    <message>
        <source>!</source>
        <translation>D</translation>
    </message>
    <message>
        <source>&lt;</source>
        <translation>LO</translation>
    </message>
    <message>
        <source>&gt;</source>
        <translation>HI</translation>
    </message>
    <message>
        <source>↓</source>
        <translation>v</translation>
    </message>
    <message>
        <source>↑</source>
        <translation>^</translation>
    </message>
    <message>
        <source>不凝</source>
        <translation>NC</translation>
    </message>
    <message>
        <source>---.-</source>
        <translation>n/a</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>结果为空</source>
        <translation>empty result</translation>
    </message>
    <message>
        <source>计算所需的参数不存在</source>
        <translation>parameter missing</translation>
    </message>
</context>
</TS>
