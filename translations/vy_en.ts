<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>OemInfo</name>
    <message>
        <source>0001</source>
        <translation>0001</translation>
    </message>
    <message>
        <source>Velmora</source>
        <translation>Velmora</translation>
    </message>
    <message>
        <source>Velmora全自动凝血测试软件</source>
        <translation>Velmora Fully Automatic Coagulation Test Software</translation>
    </message>
    <message>
        <source>&lt;h2&gt;%1&lt;/h2&gt;
&lt;table width=480&gt;
&lt;tr&gt;
  &lt;td&gt;发布版本: %2&lt;/td&gt;
  &lt;td&gt;完整版本: %3&lt;/td&gt;
  &lt;td&gt;文件版本: %4&lt;/td&gt;
&lt;/tr&gt;
&lt;/table&gt;</source>
        <translation>&lt;h2&gt;%1&lt;/h2&gt;
&lt;table width=480&gt;
&lt;tr&gt;
  &lt;td&gt;Release version: %2&lt;/td&gt;
  &lt;td&gt;Full version: %3&lt;/td&gt;
  &lt;td&gt;File version: %4&lt;/td&gt;
&lt;/tr&gt;
&lt;/table&gt;</translation>
    </message>
    <message>
        <source>ReportDesigner</source>
        <translation>ReportDesigner</translation>
    </message>
</context>
<context>
    <name>Profile</name>
    <message>
        <source>找不到配置文件 %1</source>
        <translation>Cannot find the configuration file %1</translation>
    </message>
    <message>
        <source>无法加载配置文件 %1
%2</source>
        <translation>Cannot load the configuration file %1
%2</translation>
    </message>
    <message>
        <source>错误的配置文件 %1</source>
        <translation>Invalid configuration file %1</translation>
    </message>
    <message>
        <source>无法打开数据库文件 %1</source>
        <translation>Cannot open the database file %1</translation>
    </message>
    <message>
        <source>错误的数据库文件 %1</source>
        <translation>Invalid database file %1</translation>
    </message>
    <message>
        <source>M</source>
        <translation>M</translation>
    </message>
    <message>
        <source>!</source>
        <translation>!</translation>
    </message>
    <message>
        <source>&lt;</source>
        <translation>&lt;</translation>
    </message>
    <message>
        <source>&gt;</source>
        <translation>&gt;</translation>
    </message>
    <message>
        <source>↓</source>
        <translation>↓</translation>
    </message>
    <message>
        <source>↑</source>
        <translation>↑</translation>
    </message>
    <message>
        <source>不凝</source>
        <translation>Not clotted</translation>
    </message>
    <message>
        <source>---.-</source>
        <translation>---.-</translation>
    </message>
</context>
<context>
    <name>PropertyItemModel</name>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>值</source>
        <translation>Value</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>结果为空</source>
        <translation>The result is empty</translation>
    </message>
    <message>
        <source>无效的值</source>
        <translation>Invalid value</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>无标准曲线</source>
        <translation>No standard curve</translation>
    </message>
    <message>
        <source>标准曲线无效</source>
        <translation>The standard curve is invalid</translation>
    </message>
    <message>
        <source>标准曲线设置错误</source>
        <translation>The standard curve is set up wrongly</translation>
    </message>
    <message>
        <source>无效的计算方法</source>
        <translation>Invalid calculation method</translation>
    </message>
    <message>
        <source>计算所需的参数不存在</source>
        <translation>A parameter needed for the calculation is missing</translation>
    </message>
</context>
<context>
    <name>SerialPortDriver</name>
    <message>
        <source>Invalid baud rate &quot;%1&quot; in port %2</source>
        <translation>Invalid baud rate &quot;%1&quot; in port %2</translation>
    </message>
</context>
<context>
    <name>DeviceDriver</name>
    <message>
        <source>Invalid socket address &quot;%1&quot;: expected host:port</source>
        <translation>Invalid socket address &quot;%1&quot;: expected host:port</translation>
    </message>
</context>
</TS>
